// Placeholder so a directory without sources still forms a library.
