// Keyboard view.
function resetKeyboard() {}
