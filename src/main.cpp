#include "app/run.hpp"

int main(int argc, char** argv) { return brind::app::run(argc, argv); }
