// The Sound view's speakers and microphone (the sound lab loads on use).
import './sound.css';
import './sndlab.css';
import './sound.js';
import './mic.js';
