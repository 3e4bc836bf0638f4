// The operator monitor OSD's entry: everything else lives in the library.
int main() { return 0; }
