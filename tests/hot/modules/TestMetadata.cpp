// Stands in for an ahead-of-time metadata module: a library that is signed and supplemented as
// data, never loaded.
extern "C" __attribute__((visibility("default"))) const char torva_test_metadata_tag[] = "test metadata";
