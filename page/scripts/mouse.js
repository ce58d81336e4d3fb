// Mouse view.
function resetMouse() {}
