<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>SettingsKey</name>
    <message>
        <source>The stored settings are damaged: the file %1 is not a settings file.</source>
        <translation>Сохранённые настройки повреждены: файл %1 не является файлом настроек.</translation>
    </message>
</context>
<context>
    <name>SystemReason</name>
    <message>
        <source>no such file or folder</source>
        <translation>нет такого файла или папки</translation>
    </message>
    <message>
        <source>no permission</source>
        <translation>нет прав</translation>
    </message>
    <message>
        <source>the address is in use</source>
        <translation>адрес уже занят</translation>
    </message>
    <message>
        <source>the connection was refused</source>
        <translation>в соединении отказано</translation>
    </message>
    <message>
        <source>no space left on the disk</source>
        <translation>на диске нет места</translation>
    </message>
    <message>
        <source>the disk quota is used up</source>
        <translation>дисковая квота исчерпана</translation>
    </message>
    <message>
        <source>the file system is read-only</source>
        <translation>файловая система только для чтения</translation>
    </message>
</context>
<context>
    <name>TextCall</name>
    <message>
        <source>it is nested deeper than %1 elements (line %2)</source>
        <translation>ответ вложен глубже %1 элементов (строка %2)</translation>
    </message>
    <message>
        <source>it is not an XML-RPC answer</source>
        <translation>это не ответ XML-RPC</translation>
    </message>
    <message>
        <source>its value is not a text</source>
        <translation>его значение не текст</translation>
    </message>
    <message>
        <source>%1 (line %2)</source>
        <translation>%1 (строка %2)</translation>
    </message>
    <message>
        <source>it holds no value</source>
        <translation>в нём нет значения</translation>
    </message>
</context>
</TS>
