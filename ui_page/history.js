// The person's past sessions, in a panel of the window that starts folded:
// the program calls onSessionHistory with the list (newest first) at each
// load and after each session. Names from outside are only ever shown as
// text.
'use strict';

(() => {
  const panel = document.getElementById('history');
  const list = document.getElementById('history-list');
  const count = document.getElementById('history-count');
  const empty = document.getElementById('history-empty');

  const ENDINGS = {
    person: 'You ended it',
    supporter: 'Your supporter ended it',
    'connection-failed': 'The connection failed',
    'could-not-start': 'It could not start',
    'host-closed': 'deskhelp was closed',
  };

  // As the request showed it: no control or format characters, one line.
  function cleanName(name) {
    const text = String(name).replace(/\p{Cf}/gu, '')
        .replace(/[\p{Cc}\p{Zl}\p{Zp}]/gu, ' ').replace(/\s+/gu, ' ').trim();
    return text || 'A supporter';
  }

  function duration(ms) {
    const seconds = Math.max(0, Math.round(Number(ms) / 1000)) || 0;
    if (seconds < 60) return `${seconds} s`;
    const minutes = Math.round(seconds / 60);
    if (minutes < 60) return `${minutes} min`;
    return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
  }

  // The time stored in UTC, shown in the person's own time zone.
  function when(utc) {
    const date = new Date(String(utc));
    if (Number.isNaN(date.getTime())) return '';
    return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  function item(record) {
    const li = document.createElement('li');
    li.className = 'history-item';
    const head = document.createElement('div');
    head.className = 'history-head';
    const name = document.createElement('bdi');
    name.className = 'history-name';
    name.dir = 'ltr';
    name.textContent = cleanName(record.supporter);
    const time = document.createElement('time');
    time.className = 'history-when';
    time.dateTime = String(record.started);
    time.textContent = when(record.started);
    head.append(name, time);
    const facts = document.createElement('div');
    facts.className = 'history-facts';
    facts.textContent = [
      duration(record.durationMs),
      record.control === true ? 'had control of mouse and keyboard' : 'could only watch',
      ENDINGS[record.ended] || 'Ended',
    ].join(' · ');
    li.append(head, facts);
    return li;
  }

  window.onSessionHistory = (json) => {
    let records;
    try { records = JSON.parse(String(json)); } catch (e) { return; }
    if (!Array.isArray(records)) return;
    records = records.filter((r) => r && typeof r === 'object');
    list.replaceChildren(...records.map(item));
    count.textContent = records.length ? `(${records.length})` : '';
    empty.hidden = records.length > 0;
    list.hidden = records.length === 0;
    panel.dataset.sessions = String(records.length);
  };
})();
