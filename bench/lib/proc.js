// Process facts from /proc for the benches: CPU time (user + system) of
// processes, process trees and threads, and resident memory.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');

let tick = null;
// Clock ticks a second, the unit of /proc's CPU times.
function clockTicks() {
  if (tick === null) {
    try {
      tick = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
    } catch {
      tick = 100;
    }
  }
  return tick;
}

// { comm, ppid, ticks (utime + stime) } of one stat file. comm may hold
// spaces and parentheses: the fields follow the last ')'.
function statOf(file) {
  const stat = fs.readFileSync(file, 'utf8');
  const close = stat.lastIndexOf(')');
  const f = stat.slice(close + 2).split(' ');
  return { comm: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(f[1]),
           ticks: Number(f[11]) + Number(f[12]) };
}

// pid -> statOf for every process now.
function processTable() {
  const table = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      table.set(Number(name), statOf(`/proc/${name}/stat`));
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// `root` and every process below it in `table`.
function descendants(table, root) {
  const out = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of table) {
      if (!out.has(pid) && out.has(p.ppid)) {
        out.add(pid);
        grew = true;
      }
    }
  }
  return out;
}

// CPU ms of `pids` between two tables. A process born in the window counts
// from zero; one that ended in it is lost (its parent's cutime would only
// show it once reaped).
function cpuMs(before, after, pids) {
  let ticks = 0;
  for (const pid of pids) {
    const a = after.get(pid);
    if (!a) continue;
    const b = before.get(pid);
    ticks += a.ticks - (b && b.comm === a.comm ? b.ticks : 0);
  }
  return (ticks * 1000) / clockTicks();
}

// Thread id -> statOf of one process's threads.
function threadTable(pid) {
  const out = new Map();
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        out.set(tid, statOf(`/proc/${pid}/task/${tid}/stat`));
      } catch {
        // ended meanwhile
      }
    }
  } catch {
    // the process is gone
  }
  return out;
}

// CPU ms per thread name between two thread tables.
function threadCpu(before, after) {
  const byName = new Map();
  for (const [tid, a] of after) {
    const b = before.get(tid);
    const ms = ((a.ticks - (b ? b.ticks : 0)) * 1000) / clockTicks();
    byName.set(a.comm, (byName.get(a.comm) || 0) + ms);
  }
  return byName;
}

// CPU seconds, resident and peak resident memory (MB) of one process, or
// null when it is gone.
function procStats(pid) {
  try {
    const { ticks } = statOf(`/proc/${pid}/stat`);
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status) || [])[1] || 0);
    return { cpu: ticks / clockTicks(), rssMb: kb('VmRSS') / 1024, peakRssMb: kb('VmHWM') / 1024 };
  } catch {
    return null;
  }
}

module.exports = { statOf, processTable, descendants, cpuMs, threadTable, threadCpu, procStats };
