// Entry of the root service.
int main() { return 0; }
