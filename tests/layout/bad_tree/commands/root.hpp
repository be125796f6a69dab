// present so that commands/ is a module of this tree
