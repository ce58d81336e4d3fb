// The DPI view (the sensor check loads when the view first shows).
import './dpi.css';
import './sensor.css';
import './dpi.js';
