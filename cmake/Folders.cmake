# Folders of the system, in dependency order. Each line is added by the work that
# creates the folder.
