#!/bin/sh
# Starts the deskhelp host from its library folder: the host reads its page
# archive, ui.qz, from the working folder.
cd /usr/lib/deskhelp || exit 1
exec /usr/lib/deskhelp/deskhelp "$@"
