// Microphone test.
function stopSound() {}
