// Message numbers of the system's own texts and the arguments their texts
// take.
//
// The text of every number lives in the English resource file
// res/lan/ENG/nrres_ENG.dat. Code that logs or formats a message by number
// passes exactly the arguments listed here, in this order; the test
// tests/API/nr_msg_ids_test.cpp checks every text's printf conversions against
// its line in this table and formats it with sample arguments.
//
// Argument letters, one per conversion (a '*' width or precision counts as
// an int of its own, before the value it belongs to):
//   d  int-sized integer: %d %i %u %x %X %o %c
//   l  long-sized integer: %ld %lu %lx ...
//   q  long long integer: %lld %llu %llx ...
//   z  size_t: %zu %zd ...
//   f  double: %f %e %g %E %G %a
//   s  text (char const*): %s
//   p  pointer: %p
// "%%" takes no argument. An empty signature means the text takes none.
//
// To add a message: append one line {number, "letters"} just above the END
// marker below, and append its text at the end of the resource file.
#pragma once

struct nrMsgSignature {
    int id;
    const char* args;
};

inline constexpr nrMsgSignature kNrMessageSignatures[] = {
    // API error texts (nrApi::GetErrorText)
    {1000, ""},
    {1003, ""},
    {1004, ""},
    {1005, ""},
    {1006, ""},
    {1007, ""},
    {1008, ""},
    {1009, ""},
    {1010, ""},
    {1011, ""},
    {1012, ""},
    {1013, ""},
    {1014, ""},
    {1015, ""},
    {1016, ""},
    {1017, ""},
    {1018, ""},
    {1019, ""},
    {1020, ""},
    // server settings: the server record could not be made
    {1038, ""},
    // task descriptions: no task / "task n of m"
    {1039, ""},
    {1040, "dd"},
    // file transfer failures, status 1 to 5, with the file name
    {1041, "s"},
    {1042, "s"},
    {1043, "s"},
    {1044, "s"},
    {1045, "s"},
    // manager settings: log start lines at info, debug and extended debug
    {1047, ""},
    {1048, ""},
    {1049, ""},
    // manager settings: job folder from UnixPath
    {1464, "s"},
    {1465, "s"},
    {1466, "s"},
    // manager core: job objects, job queue, clients and updates, server groups
    {1080, ""},
    {1081, "ds"},
    {1082, "s"},
    {1083, "s"},
    {1084, "s"},
    {1086, "ss"},
    {1087, "ss"},
    {1091, "ss"},
    {1092, "ss"},
    {1093, "s"},
    {1146, "s"},
    {1233, "d"},
    {1243, "sd"},
    {1244, "sd"},
    {1245, "s"},
    {1246, "s"},
    {1247, "s"},
    {1249, "s"},
    {1473, "ds"},
    {1474, "d"},
    {1477, "s"},
    {1512, "s"},
    {1520, "s"},
    // manager core: servers, registration, job hand-off
    {1110, "s"},
    {1111, "s"},
    {1112, "s"},
    {1113, "ds"},
    {1114, "ds"},
    {1115, "s"},
    {1116, "s"},
    {1117, "s"},
    {1149, "s"},
    {1151, "s"},
    {1152, "s"},
    {1153, "s"},
    {1154, "ds"},
    {1155, "ss"},
    {1156, ""},
    {1157, ""},
    {1158, ""},
    {1159, "ss"},
    {1160, "ds"},
    {1161, "s"},
    {1162, "s"},
    {1163, "s"},
    {1182, "s"},
    {1183, "s"},
    {1192, "s"},
    {1193, "s"},
    {1194, "s"},
    {1197, "ds"},
    {1198, "s"},
    {1199, "s"},
    {1200, "s"},
    {1201, "s"},
    {1202, "ds"},
    {1206, "s"},
    {1207, "s"},
    {1208, "s"},
    {1209, "ss"},
    {1478, "s"},
    {1479, "s"},
    {1590, "sss"},
    {1591, "sd"},
    {1592, "ss"},
    {1050, "ss"},
    {1051, ""},
    {1052, ""},
    {1053, ""},
    {1054, ""},
    {1055, ""},
    {1056, ""},
    {1057, ""},
    {1059, "d"},
    {1060, "d"},
    {1061, ""},
    {1062, ""},
    {1063, "d"},
    {1064, "d"},
    {1079, "s"},
    {1204, "s"},
    {1205, "s"},
    {1211, "d"},
    {1212, ""},
    {1213, "s"},
    {1214, ""},
    {1215, "s"},
    {1217, "s"},
    {1218, "s"},
    {1219, "s"},
    {1220, ""},
    {1221, "sd"},
    {1222, ""},
    {1223, "s"},
    {1224, "s"},
    {1225, ""},
    {1226, "ss"},
    {1227, ""},
    {1228, "d"},
    {1254, ""},
    {1288, ""},
    {1289, ""},
    {1292, ""},
    {1293, ""},
    {1312, "ss"},
    {1313, ""},
    {1325, ""},
    {1326, ""},
    {1332, ""},
    {1350, "ss"},
    {1351, ""},
    {1356, "s"},
    {1362, "ss"},
    {1363, ""},
    {1367, "f"},
    {1368, "s"},
    {1369, ""},
    {1370, "s"},
    {1371, ""},
    {1372, ""},
    {1373, "s"},
    {1374, "s"},
    {1375, "s"},
    {1376, ""},
    {1377, ""},
    {1378, "s"},
    {1379, "s"},
    {1380, ""},
    {1381, ""},
    {1382, "s"},
    {1383, "s"},
    {1384, ""},
    {1385, "s"},
    {1386, "ss"},
    {1387, ""},
    {1388, "ss"},
    {1389, ""},
    {1390, "d"},
    {1391, ""},
    {1393, ""},
    {1467, "s"},
    {1630, "s"},
    {1631, "d"},
    // END of message numbers: append new lines just above this one.
};

// The signature of a message number, or nullptr when the table lacks it.
constexpr const char* nrMsgArgs(int id)
{
    for (const nrMsgSignature& m : kNrMessageSignatures)
        if (m.id == id) return m.args;
    return nullptr;
}
