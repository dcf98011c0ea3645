# What the Node tests need, checked once at configure time: a build that
# lacks one fails here with its name instead of registering fewer tests.
# ./scripts/setup installs all of it (Debian packages and `npm ci`).
include_guard(GLOBAL)

find_program(DESKHELP_NODE node)
find_program(DESKHELP_OPENSSL openssl)
find_program(DESKHELP_REDIS_SERVER redis-server PATHS /usr/bin /usr/sbin)
find_program(DESKHELP_TURNSERVER turnserver PATHS /usr/bin /usr/sbin)

set(_missing "")
if(NOT DESKHELP_NODE)
  list(APPEND _missing "node (Node.js)")
endif()
if(NOT DESKHELP_OPENSSL)
  list(APPEND _missing "openssl")
endif()
# The cluster tests are the only ones that run the server over Redis.
if(NOT DESKHELP_REDIS_SERVER)
  list(APPEND _missing "redis-server (Debian package redis-server)")
endif()
# The TURN credential test runs a coturn of its own.
if(NOT DESKHELP_TURNSERVER)
  list(APPEND _missing "turnserver (Debian package coturn)")
endif()
# Every npm package of package.json, as `npm ci` puts it in node_modules/.
file(READ ${PROJECT_SOURCE_DIR}/package.json _package_json)
string(JSON _deps_count LENGTH "${_package_json}" dependencies)
math(EXPR _last "${_deps_count} - 1")
foreach(_i RANGE ${_last})
  string(JSON _dep MEMBER "${_package_json}" dependencies ${_i})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/${_dep}/package.json)
    list(APPEND _missing "node_modules/${_dep} (npm)")
  endif()
endforeach()
if(_missing)
  list(JOIN _missing "\n  " _list)
  message(FATAL_ERROR "The tests need what this machine lacks:\n  ${_list}\n"
                      "./scripts/setup installs it (Debian packages, then `npm ci` in the source tree).")
endif()
# Re-run the check when the lock file changes (a new package).
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json)

# Tests that need root (network namespaces, installing packages) exit 77
# without it. Configured as root, 77 is a failure like any other exit code;
# configured as another user they are marked skipped and labelled "root",
# and scripts/test names each such skip.
execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_uid STREQUAL "0")
  set(DESKHELP_ROOT_RUN ON)
else()
  set(DESKHELP_ROOT_RUN OFF)
  message(WARNING "Not configured as root: app_faults_network and package_test will be "
                  "reported as skipped (they need root); run as root to run them.")
endif()
function(deskhelp_root_only_test name)
  set_property(TEST ${name} APPEND PROPERTY LABELS root)
  if(NOT DESKHELP_ROOT_RUN)
    set_property(TEST ${name} PROPERTY SKIP_RETURN_CODE 77)
  endif()
endfunction()
