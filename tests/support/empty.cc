// Keeps the support library non-empty whatever the folder holds.
