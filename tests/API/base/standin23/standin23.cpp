// A stand-in for the older edition of the queue library: the bridge only
// keeps it loaded; the one export lets a test see which object it got.
extern "C" __attribute__((visibility("default"))) int qv_standin_edition()
{
    return 23;
}
