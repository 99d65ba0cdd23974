/*
 * Passes the command line to dispatch and returns its exit status.
 */
namespace probe {
int dispatch(int argc, char** argv);
}

int main(int argc, char** argv) { return probe::dispatch(argc, argv); }
