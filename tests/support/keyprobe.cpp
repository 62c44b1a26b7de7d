// Reads keys with the console layer and reports each one, so that the key
// reader can be driven on a pseudo-terminal: "key <code> ended <0|1>".
// With the argument "echo" it uses readKeyEcho; it stops after a key 'q'.

#include "console/console.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    startConsole();
    bool echo = argc > 1 && std::strcmp(argv[1], "echo") == 0;
    for (;;) {
        print("ready\n");
        Key key = echo ? readKeyEcho() : readKey();
        print("\nkey ");
        print(static_cast<std::int32_t>(key.ch));
        print(key.ended ? " ended 1\n" : " ended 0\n");
        if (key.ended || key.ch == 'q') break;
    }
    endProgram(0);
}
