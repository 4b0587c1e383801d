# Reads a workbook back with openpyxl and prints what the tests check, as JSON.
import json
import sys

import openpyxl

wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
rows = [[[c.value, c.data_type] for c in row] for row in ws.iter_rows()]
out = {
    "sheets": wb.sheetnames,
    "rows": rows,
    "bold": [bool(c.font.b) for c in ws[1]],
    "wrap": [[bool(c.alignment.wrap_text) for c in row] for row in ws.iter_rows(min_row=2, max_row=2)],
    "widths": {k: v.width for k, v in ws.column_dimensions.items() if v.customWidth},
}
print(json.dumps(out, ensure_ascii=False))
