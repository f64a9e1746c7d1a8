/* A native C program links libglyphscan and calls its card-front interface without node. */
#include <stdio.h>
#include <string.h>

int createCardHandle(void** handle, const char* modelFolder, const char* text);
int destroyCardHandle(void** handle);
int getCardFrontVersion(char* buffer);

int main(void) {
    char version[15];
    memset(version, 'x', sizeof(version));
    if (getCardFrontVersion(version) != 0 || strcmp(version, "8.0.1.20240130") != 0) {
        fprintf(stderr, "version: %.15s\n", version);
        return 1;
    }
    if (createCardHandle(NULL, "", "") != -2) return 1;
    void* handle = NULL;
    if (destroyCardHandle(&handle) != -2) return 1;
    return 0;
}
