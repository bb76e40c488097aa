// The least a static C++ program does: start, return 0, exit. The board's process
// is timed against it, so that what the board itself costs shows apart from what
// the host charges any static program.
int main() {
    return 0;
}
