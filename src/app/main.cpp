/*
 * Entry point that hands the arguments and exit status to app::Main.
 */
#include "app/roles.hpp"

int main(int argc, char** argv) { return quorlane::app::Main(argc, argv); }
