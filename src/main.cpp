#include "app/application.hpp"

int main(int argc, char** argv) { return rudevezivi::app::run_application(argc, argv); }
