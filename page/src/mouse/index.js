// The Mouse view: buttons, wheel, side buttons and the report rate (its Details panel loads on use).
import './mouse.css';
import './rate.css';
import './mouse-check.css';
import './mouse.js';
import './guard.js';
import './rate.js';
