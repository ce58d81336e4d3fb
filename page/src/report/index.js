// The report: one document of what this visit measured, opened from the action bar. Its code is a
// feature of its own, loaded at the first click; its style sheet is the page's, so the document the
// user saves can take the same rules.
import './report.css';
import { byId } from '../core/dom.js';
import { lazy } from '../core/lazy.js';

byId('report').addEventListener('click', () => lazy('report').openReport());
