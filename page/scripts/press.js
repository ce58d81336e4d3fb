// Press classification shared by the mouse and keyboard views.
