// Entry of ombrix-service: picks the mode and starts it.
int main() { return 0; }
