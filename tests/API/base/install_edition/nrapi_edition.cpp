// A stand-in for an installed library edition: a shared object of our own
// whose one export reports an interface version the install tests look for.
extern "C" __attribute__((visibility("default"))) int nrIVersion(void)
{
    return 230777;
}
