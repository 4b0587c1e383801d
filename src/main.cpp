#include "app/run.h"

int main() { vellano::app::run(); }
