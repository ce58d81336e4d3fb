// About view.
void DEVELOPER;
