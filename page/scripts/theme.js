// Light and dark palette: follows the system until the user picks one, which is stored.
