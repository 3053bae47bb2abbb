// A fault that Wine's heap checks must tell, so that scripts/wine-run fails a test for it: a
// buffer in thread-local storage, which mingw-w64's emulated storage frees before the buffer's
// own destructor runs, once per thread. The program itself ends as if nothing had happened.

#include <cstdio>
#include <thread>
#include <vector>

thread_local std::vector<char> buffer;

int main()
{
    for (int i = 0; i < 2; ++i) {
        std::thread([] {
            buffer.resize(1 << 16);
            buffer[0] = 1;
        }).join();
    }
    std::puts("done");
    return 0;
}
