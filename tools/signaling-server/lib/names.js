'use strict';
// The supporter's display name as the host is shown it.

// Invisible characters that would make a name read other than it is: format
// characters (direction embeddings, overrides and isolates, marks,
// zero-width characters, the BOM, soft hyphens, tags), surrogates without
// their other half, and the Hangul fillers that show as blanks.
const INVISIBLE = /\p{Cf}|\p{Cs}|[\u115f\u1160\u3164\uffa0]/gu;
// Control characters and line and paragraph separators: they become blanks.
const BREAKS = /[\p{Cc}\p{Zl}\p{Zp}]/gu;

// Invisible characters removed, control characters and every run of blanks
// one space, trimmed; an empty result is "Supporter". Never longer than
// what was sent.
function cleanName(name) {
  const cleaned = String(name).replace(INVISIBLE, '').replace(BREAKS, ' ').replace(/\s+/gu, ' ').trim();
  return cleaned || 'Supporter';
}

module.exports = { cleanName };
