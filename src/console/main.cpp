// Program entry: reads no arguments, no environment and no configuration.

#include "console/console.h"
#include "console/menus.h"

int main() {
    startConsole();
    runProgram();
}
