// DPI meter.
function cancelDpi() {}
function resetDpi() {}
