// Entry point of the desktop program. Start-up, sign-in, mounting and the tray
// are not built yet; until they are, the program does nothing and exits.
int main() { return 0; }
