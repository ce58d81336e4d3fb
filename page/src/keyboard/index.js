// The Keyboard view and its lab's bar (the Details panel loads on use).
import './keyboard.css';
import './kb-lab.css';
import './kb-layouts.js';
import './keyboard.js';
import './kb-lab.js';
