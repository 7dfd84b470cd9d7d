/* A Windows program that starts and then says nothing, ever: the test
   harnesses must give up on its first line within their deadline. */
#include <windows.h>

int main(void) {
    Sleep(INFINITE);
    return 0;
}
