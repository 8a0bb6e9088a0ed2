#pragma once

// The folder template of web accounts that the benchmarks lay their records out with.

namespace qv::bench {

inline constexpr char kWebAccounts[] =
    "Sections=General\\r\\nAdvanced\n"
    "FieldCount=10\n"
    "Name0=Title\nType0=1\nCharWidth0=22\n"
    "Name1=User name\nType1=1\nPosition1=1\nEditorPosition1=1\nCharWidth1=15\n"
    "Name2=Account\nType2=1\nPosition2=2\nEditorPosition2=2\nCharWidth2=11\n"
    "Name3=URL\nType3=1\nSubType3=3\nPosition3=3\nEditorPosition3=3\nCharWidth3=22\n"
    "Name4=Password\nType4=1\nSubType4=1\nVisible4=0\nPosition4=9\nEditorPosition4=4\n"
    "Name5=Modified\nType5=2\nSubType5=241\nSection5=1\nPosition5=7\nEditorPosition5=6\nCharWidth5=11\n"
    "Name6=Created\nType6=2\nSubType6=240\nSection6=1\nPosition6=6\nEditorPosition6=5\nCharWidth6=12\n"
    "Name7=Expires\nType7=2\nSubType7=242\nSection7=1\nPosition7=5\nEditorPosition7=8\nCharWidth7=11\n"
    "Name8=Description\nType8=1\nSubType8=2\nSection8=1\nPosition8=4\nEditorPosition8=9\nCharWidth8=18\n"
    "Name9=Modified by\nType9=1\nSubType9=243\nSection9=1\nPosition9=8\nEditorPosition9=7\nCharWidth9=11\n";

}  // namespace qv::bench
