// The page frame every view stands in: palette, layout, tabs and notes, the theme, the bars.
// base.css first: the few rules that must hold before anything else ([hidden] among them).
import './base.css';
import './palette.css';
import './layout.css';
import './shell.js';
import './theme.js';
import './bars.js';
