// A stand-in for an older installed edition: loadable, but without the
// exported interface version.
extern "C" __attribute__((visibility("default"))) int qv_edition_plain(void)
{
    return 1;
}
