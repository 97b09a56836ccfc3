/* A static no-op: what starting a process costs here. */
int main(void) { return 0; }
