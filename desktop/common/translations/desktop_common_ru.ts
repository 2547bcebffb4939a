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
    <message>
        <source>it is a folder</source>
        <translation>это папка</translation>
    </message>
    <message>
        <source>a part of the path is not a folder</source>
        <translation>часть пути не является папкой</translation>
    </message>
    <message>
        <source>too many links in the path</source>
        <translation>слишком много ссылок в пути</translation>
    </message>
    <message>
        <source>the name is too long</source>
        <translation>слишком длинное имя</translation>
    </message>
    <message>
        <source>the file already exists</source>
        <translation>файл уже существует</translation>
    </message>
    <message>
        <source>an input/output error</source>
        <translation>ошибка ввода-вывода</translation>
    </message>
    <message>
        <source>the file is too large</source>
        <translation>файл слишком велик</translation>
    </message>
    <message>
        <source>too many open files</source>
        <translation>слишком много открытых файлов</translation>
    </message>
    <message>
        <source>not enough memory</source>
        <translation>недостаточно памяти</translation>
    </message>
    <message>
        <source>the file or device is busy</source>
        <translation>файл или устройство занято</translation>
    </message>
    <message>
        <source>the file is not a program the system can run</source>
        <translation>файл не является программой, которую система может запустить</translation>
    </message>
    <message>
        <source>the connection was reset</source>
        <translation>соединение сброшено</translation>
    </message>
    <message>
        <source>the connection timed out</source>
        <translation>время ожидания соединения истекло</translation>
    </message>
    <message>
        <source>the host is unreachable</source>
        <translation>узел недоступен</translation>
    </message>
    <message>
        <source>the network is unreachable</source>
        <translation>сеть недоступна</translation>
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
