// What a visit measured, gathered for the report. Each view or lab that measures something offers a
// collector; the report asks every collector when it is made and shows only what they return.
//
// A collector returns null when nothing was measured, else a list of sections:
//   { title, verdict?, faulty?: true, facts?: [[label, value], ...],
//     table?: { head: [...], rows: [[...], ...] }, notes?: [text, ...] }
// `faulty` marks a verdict that names a fault, so the report can set it apart.
// Every field holds plain text (numbers already formatted), never markup: the report puts it into
// the document as text only.
const collectors = [];

export function offerFindings(view, collect) {
  collectors.push({ view, collect });
}

export function collectFindings() {
  const found = [];
  for (const { view, collect } of collectors) {
    const sections = collect();
    if (sections && sections.length) found.push({ view, sections });
  }
  return found;
}
