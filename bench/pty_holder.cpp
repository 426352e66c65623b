// Holds N pseudo-terminals open for the benchmark's serial ports and prints
// each one's slave path on a line; ends when its standard input closes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int n = std::atoi(argv[1]);
    std::vector<int> masters;
    for (int i = 0; i < n; ++i) {
        int m = posix_openpt(O_RDWR | O_NOCTTY);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return 3;
        masters.push_back(m);
        std::printf("%s\n", ptsname(m));
    }
    std::fflush(stdout);
    std::fclose(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
