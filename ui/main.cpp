// The desktop program quorvane.
#include "ui/Application.h"

int main(int argc, char** argv) {
    qv::TApplication application(argc, argv);
    return 0;
}
