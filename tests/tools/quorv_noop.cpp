// Placeholder tool: keeps the tools directory alive until a real one lands.
int main() { return 0; }
