// A program for the scheduler's tests: writes each argument after the first, one a line,
// to the file the first names (through a temporary name, so the file appears whole), and
// then the bus service name it would claim, if any.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 3;
    for (int i = 2; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    if (const char* claim = std::getenv("HALVO_BUS_SERVICE")) std::fprintf(f, "HALVO_BUS_SERVICE=%s\n", claim);
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) return 4;
    return 0;
}
