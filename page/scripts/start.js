// Every area has set itself up above; the last act is showing the view the fragment names.
show(fromHash());
