// The About view.
import './about.css';
import './about.js';
