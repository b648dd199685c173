// Process entry: start-up, wiring and supervision loop.
int main() { return 0; }
