'use strict';
// Which Engine.IO upgrades are allowed: a WebSocket that names an existing
// session's id takes that session's transport over, so the id alone would
// let anybody who learnt it take the session. Only a session still on
// long-polling (a browser on its way to WebSocket) may upgrade, once.

const { log } = require('./log');

// An Engine.IO middleware (engine.use) refusing, with HTTP 400, every
// upgrade of a session that is not in polling or is already upgrading.
function refuseTakeover(engine) {
  return (req, res, next) => {
    const sid = req._query && req._query.sid;
    if (!sid || !req.headers.upgrade) return next();
    const client = Object.hasOwn(engine.clients, sid) ? engine.clients[sid] : null;
    // An unknown id is refused by Engine.IO itself.
    if (!client || (client.transport.name === 'polling' && !client.upgrading && !client.upgraded)) {
      return next();
    }
    // The id is a credential: it is not logged.
    log(`refused an upgrade of a session on ${client.transport.name}` +
        `${client.upgrading ? ' (upgrading)' : ''} from ${req.socket.remoteAddress}`);
    return next(new Error('upgrade refused'));
  };
}

module.exports = { refuseTakeover };
