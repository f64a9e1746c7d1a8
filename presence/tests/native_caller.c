/* A plain C program over libpresence: creating a detector with a missing model folder gives 20010. */
#include <stdio.h>

void* qmCreateDetector(int* error, int unused, void* unused_ptr, const char* det_dir, const char* path2,
                       const char* path3, const char* quality_file, const char* liveness_file, void* unused_ptr2,
                       int option);

int main(void) {
    int error = 0;
    void* h = qmCreateDetector(&error, 0, NULL, "/nonexistent/presence-models", "", "", "", "", NULL, -1);
    fprintf(stderr, "create: %p, error %d\n", h, error);
    return h == NULL && error == 20010 ? 0 : 1;
}
