// Speaker test and audio device lists.
