"""The video server simulator answers archive queries as the database
would: by the span and row limit each asks for, in both SQL dialects."""
import os
import sys
import unittest

import harness

sys.path.insert(0, harness.SIM_DIR)
from video_server_sim import archive_answer  # noqa: E402

# Camera 5: three one-minute records from 2023-05-01 08:00 (OLE dates).
DAY = 45047.0
MINUTE = 1 / 1440.0
ARCHIVE = {"5": [[DAY + (480 + m) * MINUTE, DAY + (481 + m) * MINUTE, "archive",
                  "m%d.avi" % m, 100 + m] for m in range(3)]}
DEFAULT = ("SELECT StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents "
           "JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.ID WHERE (VideoEvents.GIndex=%s) "
           "AND ")
PORT_8082 = ("SELECT %s StartTime, EndTime, VideoArchive.Path, FileName, FileSize FROM VideoEvents "
             "JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.GUID WHERE "
             "(VideoEvents.GIndex=5) AND ")


def at(minute):
    return repr(DAY + minute * MINUTE)


class ArchiveAnswers(unittest.TestCase):
    def test_queries_answer_the_records_of_their_span(self):
        cases = [
            # overlapping, default dialect: a record across the begin counts
            (DEFAULT % 5 + "((%s > StartTime ) AND ( EndTime > %s)) LIMIT 1001"
             % (at(481.5), at(480.5)), ["m0.avi", "m1.avi"]),
            # starting inside the span only
            (DEFAULT % 5 + "((%s > StartTime ) AND ( StartTime > %s))" % (at(483), at(480.5)),
             ["m1.avi", "m2.avi"]),
            # a span without records, and another camera
            (DEFAULT % 5 + "((%s > StartTime ) AND ( EndTime > %s))" % (at(-1000), at(-2000)), []),
            (DEFAULT % 7 + "((%s > StartTime ) AND ( EndTime > %s))" % (at(483), at(0)), []),
            # one record holding a time
            (DEFAULT % 5 + "(StartTime <= %s AND %s <= EndTime)" % (at(482.5), at(482.5)),
             ["m2.avi"]),
            # the 8082 dialect: texts, CAST, BETWEEN, TOP
            (PORT_8082 % "TOP(1)" + "((StartTime < CAST('01.05.2023 08:03:00.999' AS datetime)) "
             "AND (EndTime > CAST('01.05.2023 08:00:30' AS datetime)))", ["m0.avi"]),
            (PORT_8082 % "" + "(CAST('01.05.2023 08:01:30' AS datetime) BETWEEN StartTime AND "
             "EndTime)", ["m1.avi"]),
        ]
        for sql, files in cases:
            with self.subTest(sql=sql):
                rows = archive_answer(ARCHIVE, sql).split(";+;")[2:-1]
                self.assertEqual([r.split(";-;")[3] for r in rows], files)

    def test_selected_columns_aggregates_and_unknown_queries(self):
        ex = ("  SELECT      StartTime,      EndTime,      VideoArchive.Path as Path,      FileName  "
              "FROM VideoEvents  JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.GUID  WHERE"
              "      (VideoEvents.GIndex=5)      AND (StartTime <= CAST('01.05.2023 08:00:10' AS "
              "datetime))      AND (EndTime >= CAST('01.05.2023 08:00:00' AS datetime))")
        self.assertEqual(archive_answer(ARCHIVE, ex), harness.table_text(
            ["StartTime", "EndTime", "Path", "FileName"], [ARCHIVE["5"][0][:4]]))
        rng = "SELECT MIN(StartTime) AS StartTime, MAX(EndTime) AS EndTime FROM VideoEvents WHERE GIndex="
        self.assertEqual(archive_answer(ARCHIVE, rng + "5"), harness.table_text(
            ["StartTime", "EndTime"], [[ARCHIVE["5"][0][0], ARCHIVE["5"][2][1]]]))
        self.assertEqual(archive_answer(ARCHIVE, rng + "7"),
                         harness.table_text(["StartTime", "EndTime"], [["", ""]]))
        # What the database simulator does not understand is not answered.
        self.assertIsNone(archive_answer(ARCHIVE, DEFAULT % 5 + "(StartTime > 1 OR EndTime < 2)"))
        self.assertIsNone(archive_answer(ARCHIVE, "SELECT 1"))


if __name__ == "__main__":
    unittest.main()
